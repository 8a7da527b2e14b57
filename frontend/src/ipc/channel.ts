// A stream channel of the desktop shell: a command's argument (for example
// `reader` of `chat`) over which the back end sends messages while the call
// is open. It goes into the arguments as its reference text; the shell
// numbers the messages and hands them to `__ZELV_CHANNEL__`, and they reach
// `onmessage` in that order, each once, all before the call's answer.

type Deliver = (id: number, index: number, message: unknown) => void;

const open = new Map<number, Channel<unknown>>();
let nextId = 1;

export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  private next = 0;
  private early = new Map<number, T>();

  constructor(win: Window = window) {
    install(win);
    this.id = nextId++;
    open.set(this.id, this as unknown as Channel<unknown>);
  }

  // Handed on by the shell; also used by tests.
  receive(index: number, message: T) {
    if (index < this.next) return;
    this.early.set(index, message);
    while (this.early.has(this.next)) {
      const m = this.early.get(this.next) as T;
      this.early.delete(this.next++);
      this.onmessage(m);
    }
  }

  // Stops taking messages (those still arriving are dropped).
  close() {
    open.delete(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

function install(win: Window) {
  const w = win as unknown as { __ZELV_CHANNEL__?: Deliver };
  if (w.__ZELV_CHANNEL__) return;
  w.__ZELV_CHANNEL__ = (id, index, message) => open.get(id)?.receive(index, message);
}
