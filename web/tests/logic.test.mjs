// Unit tables of the page's pure logic: schedules, sizes, endpoint URIs,
// the settings record and the log-line colours.
process.env.TZ = "Etc/GMT-1"; // one hour ahead of UTC, no daylight saving
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { importSources } from "./support/bundle.mjs";

let m;
before(async () => {
  m = await importSources(["task/schedule.ts", "task/uri.ts", "settings/record.ts", "components/ansi.ts"]);
});

const en = {
  "schedule.type.manual": "Manual",
  "schedule.monthly": "Every %1 of each month at %2",
  "schedule.monthly.short": "Every %1 of each month",
  "schedule.weekly": "Every %1 at %2",
  "schedule.weekly.short": "Every %1",
  "schedule.daily": "Every day at %1",
  "schedule.daily.short": "At %1",
  "schedule.timely": "Every %1",
};
const t = (k) => en[k] || k;
const weekdays = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

describe("schedule", () => {
  test("Parse, readable forms and Make again", () => {
    const cases = [
      { text: "", frequency: "manual", long: "Manual", short: "Manual", again: "" },
      { text: "R/2012-01-01T07:00:00.828Z/PT15M", frequency: "timely", minutes: 15, long: "Every 15mn", again: "R/2012-01-01T07:00:00.828Z/PT15M" },
      { text: "R/2012-01-01T07:00:00.828Z/PT1H30M", frequency: "timely", minutes: 90, long: "Every 1H30mn", again: "R/2012-01-01T07:00:00.828Z/PT1H30M" },
      { text: "R/2012-01-01T07:00:00.828Z/PT2H", frequency: "timely", minutes: 120, long: "Every 2H", again: "R/2012-01-01T07:00:00.828Z/PT2H" },
      // Days and whole minutes of seconds count; nothing is dropped.
      { text: "R/2012-01-01T07:00:00.828Z/P2DT1M", frequency: "timely", minutes: 2881, long: "Every 48H1mn", again: "R/2012-01-01T07:00:00.828Z/PT48H1M" },
      { text: "R/2012-01-01T07:00:00.828Z/PT120S", frequency: "timely", minutes: 2, long: "Every 2mn", again: "R/2012-01-01T07:00:00.828Z/PT2M" },
      { text: "R/2020-03-04T08:00:00.000Z/PT24H", frequency: "daily", time: "9:00", long: "Every day at 9:00", short: "At 9:00", again: "R/2020-03-04T08:00:00.000Z/PT24H" },
      { text: "R/2020-03-04T08:05:00.000Z/P1D", frequency: "daily", time: "9:05", long: "Every day at 9:05", again: "R/2020-03-04T08:05:00.000Z/PT24H" },
      { text: "R/2020-03-04T08:00:00.000Z/P7D", frequency: "weekly", weekday: 3, long: "Every Wednesday at 9:00", short: "Every Wednesday", again: "R/2020-03-04T08:00:00.000Z/P7D" },
      { text: "R/2020-03-15T22:30:00.000Z/P1M", frequency: "monthly", monthday: 15, long: "Every 15 of each month at 23:30", short: "Every 15 of each month", again: "R/2020-03-15T22:30:00.000Z/P1M" },
      // A fixed start given to the microsecond.
      { text: "R/2012-01-01T00:00:00.828696-07:00/PT15M", frequency: "timely", minutes: 15, again: "R/2012-01-01T07:00:00.828Z/PT15M" },
    ];
    for (const c of cases) {
      const s = m.parseSchedule(c.text);
      assert.equal(s.frequency, c.frequency, c.text);
      assert.equal(s.error, undefined, c.text);
      if (c.minutes !== undefined) assert.equal(s.everyminutes, c.minutes, c.text);
      if (c.weekday !== undefined) assert.equal(s.weekday, c.weekday, c.text);
      if (c.monthday !== undefined) assert.equal(s.monthday, c.monthday, c.text);
      if (c.time) assert.equal(m.timeOfDay(s.daytime), c.time, c.text);
      if (c.long) assert.equal(m.readableSchedule(s, true, t, weekdays), c.long, c.text);
      if (c.short) assert.equal(m.readableSchedule(s, false, t, weekdays), c.short, c.text);
      assert.equal(m.makeSchedule(s), c.again, c.text);
    }
  });

  test("values that cannot be read give the error state", () => {
    for (const text of ["R/2012-01-01", "R/2012-01-01T07:00:00Z/PT0M", "R/2012-01-01T07:00:00Z/PT30S", "R/2012-01-01T07:00:00Z/P2M", "R/2012-01-01T07:00:00Z/PTM", "R/2012-01-01T07:00:00Z/banana", "R/not-a-date/PT15M", "R/2012-01-01T07:00:00Z/P"]) {
      const s = m.parseSchedule(text);
      assert.equal(s.error, "Cannot parse value " + text, text);
      assert.equal(m.readableSchedule(s, true, t, weekdays), "Error", text);
      assert.throws(() => m.makeSchedule(s), /Cannot parse value/, text);
    }
    assert.equal(m.parseSchedule("no-slash").frequency, "manual");
  });

  test("Make writes every frequency and refuses what has no period", () => {
    const dayjs = (iso) => m.parseSchedule("R/" + iso + "/PT24H").daytime;
    const wed = dayjs("2020-03-04T08:00:00.000Z"); // Wednesday 9:00 local
    const cases = [
      { s: { frequency: "manual" }, text: "" },
      { s: { frequency: "timely", everyminutes: 15 }, text: "R/2012-01-01T07:00:00.828Z/PT15M" },
      { s: { frequency: "timely", everyminutes: 90, daytime: wed }, text: "R/2012-01-01T07:00:00.828Z/PT1H30M" },
      { s: { frequency: "daily", daytime: wed }, text: "R/2020-03-04T08:00:00.000Z/PT24H" },
      { s: { frequency: "daily" }, text: "R/2012-01-01T07:00:00.828Z/PT24H" },
      { s: { frequency: "weekly", daytime: wed, weekday: 0 }, text: "R/2020-03-01T08:00:00.000Z/P7D" },
      { s: { frequency: "weekly", daytime: wed }, text: "R/2020-03-02T08:00:00.000Z/P7D" },
      { s: { frequency: "monthly", daytime: wed, monthday: 20 }, text: "R/2020-03-20T08:00:00.000Z/P1M" },
      { s: { frequency: "monthly", daytime: wed }, text: "R/2020-03-01T08:00:00.000Z/P1M" },
    ];
    for (const c of cases) assert.equal(m.makeSchedule(c.s), c.text, JSON.stringify(c.s));
    for (const bad of [{ frequency: "timely", everyminutes: 0 }, { frequency: "timely", everyminutes: NaN }, { frequency: "timely" }, { frequency: "timely", everyminutes: 1.5 }, { frequency: "timely", everyminutes: -5 }, { frequency: "monthly", monthday: 32 }, { frequency: "weekly", weekday: 7 }, {}]) {
      assert.throws(() => m.makeSchedule(bad), Error, JSON.stringify(bad));
      assert.ok(m.scheduleProblem(bad), JSON.stringify(bad));
      assert.equal(m.readableSchedule(bad, true, t, weekdays), "Error");
    }
    // The daily 9:00 of a given day, one hour ahead of UTC.
    assert.equal(m.dailyAtNine(dayjs("2026-12-27T15:42:10.123Z")), "R/2026-12-27T08:00:00.000Z/PT24H");
  });
});

test("file sizes", () => {
  const cases = [[0, "0 bytes"], [undefined, "0 bytes"], [1, "1 bytes"], [512, "512 bytes"], [1023, "1023 bytes"], [1024, "1.00 KB"], [1536, "1.50 KB"], [1048576, "1.00 MB"], [1073741824 * 1.25, "1.25 GB"], [1048576 * 1024 - 1, "1,024.00 MB"], [Math.pow(1024, 5) * 2048, "2,048.00 PB"]];
  for (const [n, text] of cases) assert.equal(m.humanFileSize(n), text, String(n));
});

test("endpoint URIs: labels and the parts the picker edits", () => {
  const labels = [["http://admin@files.example.com:8080", "files.example.com:8080"], ["https://me@files.example.com/ws/docs", "files.example.com"], ["fs:///C:/Users/me/Sync", "Sync"], ["fs:///home/me/Sync/", "Sync"], ["s3://KEY:SECRET@s3.amazonaws.com/bucket", "bucket"], ["router:///personal/docs", "docs"], ["fs:///", ""]];
  for (const [uri, label] of labels) assert.equal(m.shortLabel(uri), label, uri);

  const s3 = "s3://AKIA%2FKEY:se%2Bcr%2Fet%40x@objects.local:9000/bucket?secure=true";
  const parts = m.splitUri(s3);
  assert.deepEqual(parts, { protocol: "s3:", username: "AKIA/KEY", password: "se+cr/et@x", host: "objects.local:9000", pathname: "/bucket", query: "secure=true" });
  assert.equal(m.joinUri(parts), s3);
  const cases = [
    ["fs://", { pathname: "/C:/Sync" }, "fs:///C:/Sync"],
    ["http://admin@files.example.com", { pathname: "/personal" }, "http://admin@files.example.com/personal"],
    ["fs:///tmp", { pathname: "/a b/c#d?e%" }, "fs:///a b/c%23d%3Fe%25"],
    ["s3://@s3.amazonaws.com/", { username: "K", password: "S", pathname: "/b" }, "s3://K:S@s3.amazonaws.com/b"],
    ["s3://K:S@s3.amazonaws.com/b", { host: "", query: "secure=true" }, "s3://K:S@/b?secure=true"],
  ];
  for (const [uri, change, want] of cases) {
    assert.equal(m.withParts(uri, change), want, uri);
    assert.equal(m.splitUri(want).pathname, change.pathname ?? m.splitUri(uri).pathname);
  }
});

describe("settings record", () => {
  test("groups come from the data, defaults only for the missing ones", () => {
    const def = m.defaultSettings();
    assert.deepEqual(def.Logs, { Folder: "", MaxFilesNumber: 1, MaxFilesSize: 30, MaxAgeDays: 30 });
    assert.deepEqual(def.Updates, { Frequency: "restart", DownloadAuto: true, UpdateChannel: "", UpdateUrl: "", UpdatePublicKey: "" });
    assert.deepEqual(def.Debugging, { ShowPanels: false });
    assert.deepEqual(def.Service, { AutoStart: false });
    const data = { Logs: { Folder: "/var/log/x", MaxFilesNumber: 4 }, Service: { AutoStart: true }, Tasks: [] };
    const rec = m.buildSettings(data);
    assert.deepEqual(rec.Logs, { Folder: "/var/log/x", MaxFilesNumber: 4 });
    assert.deepEqual(rec.Service, { AutoStart: true });
    assert.deepEqual(rec.Updates, def.Updates);
    assert.equal(rec.Tasks, undefined);
    data.Logs.Folder = "changed";
    assert.equal(rec.Logs.Folder, "/var/log/x", "a copy, not the data");
    assert.deepEqual(m.buildSettings(null), def);
    // An answer of the agent: missing groups are empty, not defaults.
    assert.deepEqual(m.settingsFromAnswer({ Logs: { Folder: "f" }, Updates: { Frequency: "daily" } }), { Logs: { Folder: "f" }, Updates: { Frequency: "daily" }, Debugging: {}, Service: {} });
  });

  test("number fields and the update server", () => {
    for (const [text, n] of [["12", 12], ["12abc", 12], [" 7 ", 7], ["0", 0], ["", undefined], ["abc", undefined], ["-3", -3]]) assert.equal(m.wholeNumber(text), n, text);
    for (const [url, ok] of [["https://updates.example.com/", true], ["https://u.example.com:8443/x", true], ["http://updates.example.com/", false], ["ftp://x/", false], ["", false], ["updates.example.com", false], ["javascript:alert(1)", false]]) {
      assert.equal(m.updateUrlProblem(url) === undefined, ok, url);
    }
  });
});

test("log lines: colours become styled text pieces, markup stays text", () => {
  const line = "\x1b[32mINFO\x1b[0m \x1b[1;36msync\x1b[22m <img src=x onerror=alert(1)> \x1b[38;5;196mred\x1b[39m\x1b[2Kend";
  assert.deepEqual(m.ansiPieces(line), [
    { text: "INFO", color: "#0A0" },
    { text: " " },
    { text: "sync", bold: true, color: "#0AA" },
    { text: " <img src=x onerror=alert(1)> ", bold: false, color: "#0AA" },
    { text: "red", bold: false, color: "rgb(255,0,0)" },
    { text: "end", bold: false, color: undefined },
  ]);
  assert.deepEqual(m.ansiPieces("plain"), [{ text: "plain" }]);
  assert.deepEqual(m.ansiPieces(""), []);
});
