// Small helpers shared by the fake server's handlers.

// A refusal that the dispatcher turns into a JSON error reply {error, code}.
export class HttpError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

export const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export const isNonEmptyString = (v) => typeof v === 'string' && v.length > 0;
export const isSafeInt = (v) => Number.isSafeInteger(v);
