// For a store that reads the same thing from the daemon again on each
// change: the daemon answers requests as they finish, not as they were
// sent, so an answer to an older read can come after a newer one and would
// put back what the newer one replaced. Each read takes a ticket; only the
// newest ticket's answer (or error) is kept.
//
//   const reads = newestRead();
//   load: async () => { const current = reads(); const r = await ...; if (!current()) return; set(r); }
export function newestRead(): () => () => boolean {
  let newest = 0;
  return () => {
    const mine = ++newest;
    return () => mine === newest;
  };
}
