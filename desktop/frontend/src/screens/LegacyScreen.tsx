// A screen built by DOM code (the screens written before the React
// application): the element its builder returns, mounted while shown.
import { useEffect, useRef } from "react";

export function LegacyScreen({ build }: { build: () => Node }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const at = host.current;
    if (!at) return;
    at.replaceChildren(build());
    return () => at.replaceChildren();
  }, [build]);
  return <div ref={host} />;
}
