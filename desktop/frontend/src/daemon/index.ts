// The daemon client and its errors; `daemon` is the window's one client.
export { DaemonClient } from "./client";
export type {
  ClientOptions,
  ConnectionState,
  DaemonEvent,
  DaemonLocation,
  EventMeta,
  ListenedKind,
  RequestOptions,
  SocketLike,
} from "./client";
export { ConnectionLost, DaemonError, RequestTimeout, UnexpectedAnswer } from "./errors";
export { daemon, localDaemon, locateDaemon } from "./local";
export { newestRead } from "./newest";
export { showFileName } from "./fileName";
