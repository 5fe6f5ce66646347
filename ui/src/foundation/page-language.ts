// The page's `lang` follows the settings in every window: at load and on every "config-changed".
import { interfaceLanguage } from './languages';

// Writing `lang`, even its own value, makes the browser match every element's style again (a
// long list's worth of time), so an unchanged language is not written.
export function applyPageLanguage(
  language: string | null | undefined,
  root: HTMLElement = document.documentElement,
): void {
  const code = interfaceLanguage(language);
  if (root.lang !== code) root.lang = code;
}

export interface PageLanguageEnv {
  loadConfig: () => Promise<{ language: string }>;
  listen: (event: string, handler: () => void) => Promise<() => Promise<void>>;
  root?: HTMLElement;
}

// A failed load leaves the language as it is. Answers the function that stops following.
export function followPageLanguage(env: PageLanguageEnv): () => void {
  let stopped = false;
  const reload = () => {
    env.loadConfig().then(
      (c) => {
        if (!stopped) applyPageLanguage(c.language, env.root);
      },
      () => {},
    );
  };
  reload();
  // The logs window may not listen to events; it then keeps the language it loaded.
  const registration = env.listen('config-changed', reload).catch(() => null);
  return () => {
    stopped = true;
    void registration.then((off) => off?.().catch(() => {}));
  };
}
