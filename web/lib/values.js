// Checks on plain values, shared by every part of the page.

// Stored records and answers use null and undefined alike for "absent".
export function isSet(value) {
  return value !== null && value !== undefined;
}

// An object that is neither null nor an array (a parsed JSON object).
export function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}
