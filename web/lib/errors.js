// An error carrying a stable `code`, which the page maps to its own text.
// `Type` is the constructor: Error, or TypeError for a malformed argument.
export function codedError(message, code, Type = Error) {
  const error = new Type(message);
  error.code = code;
  return error;
}
