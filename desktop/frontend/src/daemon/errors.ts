// The errors of the daemon client. A screen shows each with its text.

// The daemon answered a request with `Error`.
export class DaemonError extends Error {
  readonly code: number;
  readonly recoverable: boolean;
  constructor(code: number, message: string, recoverable: boolean) {
    super(message);
    this.name = "DaemonError";
    this.code = code;
    this.recoverable = recoverable;
  }
}

// No answer came within the request's time limit.
export class RequestTimeout extends Error {
  constructor(kind: string, ms: number) {
    super(`${kind} got no answer within ${ms} ms`);
    this.name = "RequestTimeout";
  }
}

// The connection ended before the answer came (the request may or may not
// have been carried out), or the client was stopped.
export class ConnectionLost extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ConnectionLost";
  }
}

// The daemon answered with another kind than the one the caller expects.
export class UnexpectedAnswer extends Error {
  readonly answer: string;
  constructor(request: string, expected: string, answer: string) {
    super(`${request} answered ${answer}, not ${expected}`);
    this.name = "UnexpectedAnswer";
    this.answer = answer;
  }
}
