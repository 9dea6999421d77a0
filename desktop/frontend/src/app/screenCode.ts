// The code of a screen kept out of the frame's own bundle, which the
// window's first frame does not wait for: asked for once the start is over
// (prefetch), or when the screen is first shown, whichever comes first.
// Once it is here the screen draws in the first render that shows it, as
// one of the bundle would: the lazy component gets the module at once (a
// thenable that answers when asked), not a promise that suspends the render.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";

export interface ScreenCode {
  component: LazyExoticComponent<ComponentType>;
  load: () => Promise<void>;
  loaded: () => boolean;
}

export function screenCode(read: () => Promise<ComponentType>): ScreenCode {
  let component: ComponentType | null = null;
  let asked: Promise<ComponentType> | null = null;
  // asked for once (again after a failed read)
  const load = () =>
    (asked ??= read().then(
      (c) => {
        component = c;
        return c;
      },
      (e: unknown) => {
        asked = null;
        throw e;
      },
    ));
  return {
    component: lazy(() => {
      const here = component;
      if (!here) return load().then((c) => ({ default: c }));
      const now = { then: (resolve: (m: { default: ComponentType }) => void) => resolve({ default: here }) };
      return now as unknown as Promise<{ default: ComponentType }>;
    }),
    load: () => load().then(() => undefined),
    loaded: () => component !== null,
  };
}
