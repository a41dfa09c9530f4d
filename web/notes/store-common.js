// Small pieces shared by the client store's back ends and the sync records
// they keep.

// A plain Error carrying a `code` the page maps to its own text.
export function codedError(message, code) {
  const error = new Error(message);
  error.code = code;
  return error;
}

// Stored records use null and undefined alike for "absent".
export function isSet(value) {
  return value !== null && value !== undefined;
}
