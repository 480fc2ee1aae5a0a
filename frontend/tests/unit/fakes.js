// Fakes shared by the unit tests: a virtual clock and a scripted invoke.

export function flush() {
  return new Promise((resolve) => setImmediate(resolve));
}

export async function settle(rounds = 6) {
  for (let i = 0; i < rounds; i += 1) await flush();
}

// Timers on a virtual clock; advance(ms) runs what falls due in order.
export function fakeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  const add = (fn, ms, every) => {
    const id = nextId++;
    timers.set(id, { fn, at: now + ms, every });
    return id;
  };
  const clock = {
    now: () => now,
    setTimeout: (fn, ms) => add(fn, ms, 0),
    setInterval: (fn, ms) => add(fn, ms, ms),
    clearTimeout: (id) => timers.delete(id),
    clearInterval: (id) => timers.delete(id),
    pending: () => timers.size,
    async advance(ms) {
      await settle();
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        const [id, t] = due;
        now = t.at;
        if (t.every) t.at += t.every;
        else timers.delete(id);
        t.fn();
        await settle();
      }
      now = end;
      await settle();
    },
  };
  return clock;
}

// An invoke answering from a table: a function of the arguments, a value, or
// FAIL / HOLD. Unlisted commands reject like an unknown command. Every call is
// recorded with the clock's time.
export const FAIL = Symbol("fail");
export const HOLD = Symbol("hold");

export function fakeInvoke(table, clock) {
  const calls = [];
  const held = [];
  const invoke = (cmd, args) => {
    calls.push({ cmd, args, at: clock ? clock.now() : 0 });
    if (!Object.hasOwn(table, cmd)) return Promise.reject(`unknown command ${cmd}`);
    let answer = table[cmd];
    if (typeof answer === "function") answer = answer(args);
    if (answer === FAIL) return Promise.reject(`${cmd} failed`);
    if (answer === HOLD) return new Promise((resolve) => held.push(resolve));
    return Promise.resolve(answer);
  };
  invoke.calls = calls;
  invoke.count = (cmd) => calls.filter((c) => c.cmd === cmd).length;
  invoke.times = (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.at);
  invoke.held = held;
  return invoke;
}

// A store shaped like the page's, private to one test.
export function fakeStore(initial) {
  const state = structuredClone(initial);
  const writes = [];
  return {
    state,
    writes,
    getState: () => state,
    setState: (patch) => {
      writes.push(patch);
      Object.assign(state, patch);
    },
  };
}
