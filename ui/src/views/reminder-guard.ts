// One action at a time on a reminder row, and no press that was meant for another row: a second
// activation while a row's action is on its way is dropped, and so is a key press or the second
// click of a double click in the moment after the list handed the focus on, until the user moves
// the focus themselves (a double Enter on Dismiss must not open the next row's conversation). A
// single click is always meant. A "reminder not found" for an item this window removed itself
// is the echo of its own change, not a failure.
import { CommandError } from '../bridge';
import { k_double_press_ms } from '../foundation/focus';

const k_removed_cap = 256;

export class RowGuard {
  #now: () => number;
  #busy = new Set<number>();
  #removed: number[] = [];
  #handedAt = Number.NEGATIVE_INFINITY;
  #handedTo: Element | null = null;

  constructor(now: () => number = () => Date.now()) {
    this.#now = now;
  }

  // True when the action on item `id`, pressed with `clicks` (0 for a key), may start; `end(id)`
  // must follow once it has ended.
  begin(id: number, clicks: number): boolean {
    const echo = clicks !== 1 && this.#now() - this.#handedAt < k_double_press_ms;
    if (this.#busy.has(id) || echo) return false;
    this.#busy.add(id);
    return true;
  }

  end(id: number): void {
    this.#busy.delete(id);
  }

  // The item left the list by this window's own action.
  removed(id: number): void {
    this.#removed.push(id);
    if (this.#removed.length > k_removed_cap) this.#removed.shift();
  }

  // The list moved the focus on, to `to`.
  handedOn(to: Element | null): void {
    this.#handedAt = this.#now();
    this.#handedTo = to;
  }

  // The focus came to `to`: when the list did not put it there, the user moved it, and their
  // next press is meant for where it is.
  focused(to: EventTarget | null): void {
    if (to === this.#handedTo) return;
    this.#handedAt = Number.NEGATIVE_INFINITY;
    this.#handedTo = null;
  }

  // The failure is worth telling: not the missing item this window removed itself.
  tells(id: number, error: unknown): boolean {
    const missing = error instanceof CommandError && error.kind === 'not_found';
    return !(missing && this.#removed.includes(id));
  }
}
