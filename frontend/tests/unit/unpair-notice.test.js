import test from "node:test";
import assert from "node:assert/strict";
import { markUnpairNoticesSeen, unpairNoticeText, unseenUnpairNotices } from "../../src/model/unpairNotice.js";

test("a host's unpairing is told once", () => {
  const status = {
    unpaired_notices: [
      { device_id: "b6663e68-1111-4000-8000-000000000000", name: "Studio", at_unix: 10 },
      { device_id: "", name: "nobody", at_unix: 11 },
      null,
      { device_id: "h2", name: "", at_unix: 12 },
    ],
  };
  const fresh = unseenUnpairNotices(status, []);
  assert.deepEqual(fresh.map((n) => n.device_id), ["b6663e68-1111-4000-8000-000000000000", "h2"]);
  const seen = markUnpairNoticesSeen(["old:1"], fresh);
  assert.deepEqual(seen, ["old:1", "b6663e68-1111-4000-8000-000000000000:10", "h2:12"]);
  assert.deepEqual(unseenUnpairNotices(status, seen), []);
  // The same host unpairing again later is news again.
  assert.equal(unseenUnpairNotices({ unpaired_notices: [{ device_id: "h2", name: "W", at_unix: 99 }] }, seen).length, 1);
  assert.deepEqual(unseenUnpairNotices(null, seen), []);
  assert.equal(markUnpairNoticesSeen(Array.from({ length: 70 }, (_, i) => `k${i}`), fresh).length, 64);

  assert.equal(
    unpairNoticeText(fresh[0]),
    "Studio (b6663e68) removed this computer's pairing, so it is no longer in your list. To connect to it again, pair with it again.",
  );
  assert.match(unpairNoticeText(fresh[1]), /^A host \(h2\) removed/);
  assert.match(unpairNoticeText({ device_id: "x", name: "\u202Eevil" }), /^\uFFFDevil \(x\)/);
});
