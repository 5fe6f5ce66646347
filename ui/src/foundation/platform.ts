import { invoke } from '../bridge';

type Invoke = (cmd: string) => Promise<unknown>;

// Whether the program runs on Windows: asked once per page, a failure counts as false.
export class PlatformQuery {
  #invoke: Invoke;
  #answer: Promise<boolean> | null = null;
  #known: boolean | undefined;

  constructor(invokeFn: Invoke) {
    this.#invoke = invokeFn;
  }

  isWindows(): Promise<boolean> {
    this.#answer ??= this.#invoke('is_windows').then(
      (v) => (this.#known = v === true),
      () => (this.#known = false),
    );
    return this.#answer;
  }

  // For views that render before the answer: the kept value, or false.
  known(): boolean {
    return this.#known ?? false;
  }

  answered(): boolean {
    return this.#known !== undefined;
  }
}

export const platform = new PlatformQuery((cmd) => invoke(cmd));
