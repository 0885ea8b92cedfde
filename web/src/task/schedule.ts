import dayjs, { Dayjs } from "dayjs";
import duration from "dayjs/plugin/duration";

dayjs.extend(duration);

// A task's schedule, an ISO-8601 repeating interval "R/<start>/<period>",
// as the editor shows it.
export type Frequency = "manual" | "monthly" | "weekly" | "daily" | "timely";

export interface ScheduleState {
  frequency?: Frequency;
  monthday?: number;
  weekday?: number;
  daytime?: Dayjs;
  everyminutes?: number;
  error?: string;
}

// The start of every schedule that has no time of its own:
// 2012-01-01T00:00:00.828696-07:00, to the millisecond.
export const FIXED_START = Date.UTC(2012, 0, 1, 7, 0, 0, 828);

const cannotParse = (text: string) => ({ error: "Cannot parse value " + text });

// Minutes of an ISO-8601 duration made only of days, hours, minutes and
// whole minutes of seconds; anything else (months, years, a part of a
// minute, nothing at all) cannot be shown in minutes without changing it.
export function periodMinutes(period: string): number | undefined {
  const m = /^P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)S)?)?$/.exec(period);
  if (!m || period === "P" || period.endsWith("T")) return undefined;
  const [days, hours, minutes, seconds] = m.slice(1).map((v) => (v ? parseInt(v, 10) : 0));
  if (seconds % 60 !== 0) return undefined;
  const total = days * 1440 + hours * 60 + minutes + seconds / 60;
  return total > 0 ? total : undefined;
}

export function parseSchedule(text: string): ScheduleState {
  if (!text || !text.includes("/")) return { frequency: "manual" };
  const parts = text.split("/");
  if (parts.length < 3) return cannotParse(text);
  const start = dayjs(parts[1]);
  if (!start.isValid()) return cannotParse(text);
  const period = parts[2];
  switch (period) {
    case "P1M":
      return { frequency: "monthly", monthday: start.date(), daytime: start };
    case "P7D":
      return { frequency: "weekly", weekday: start.day(), daytime: start };
    case "PT24H":
    case "P1D":
      return { frequency: "daily", daytime: start };
  }
  const minutes = periodMinutes(period);
  if (minutes === undefined) return cannotParse(text);
  return { frequency: "timely", everyminutes: minutes };
}

// "PT15M", "PT1H30M", "PT2H".
export function minutesPeriod(minutes: number): string {
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return "PT" + (h ? h + "H" : "") + (m ? m + "M" : "");
}

const validMinutes = (n: unknown): n is number => typeof n === "number" && Number.isInteger(n) && n > 0;

// What is wrong with a state, in words, or undefined when Make can write it.
export function scheduleProblem(s: ScheduleState): string | undefined {
  if (s.error) return s.error;
  switch (s.frequency) {
    case "manual":
      return undefined;
    case "timely":
      return validMinutes(s.everyminutes) ? undefined : "The period must be a whole number of minutes, at least 1";
    case "monthly":
      if (s.monthday !== undefined && !(Number.isInteger(s.monthday) && s.monthday >= 1 && s.monthday <= 31)) return "The day of the month must be between 1 and 31";
      break;
    case "weekly":
      if (s.weekday !== undefined && !(Number.isInteger(s.weekday) && s.weekday >= 0 && s.weekday <= 6)) return "The day of the week must be between 0 and 6";
      break;
    case "daily":
      break;
    default:
      return "Choose a scheduling type";
  }
  if (s.daytime && !s.daytime.isValid()) return "The time of the day must be an hour from 0 to 23 and minutes from 0 to 59";
  return undefined;
}

// The text of a state; a state that cannot be written fails with the
// problem instead of giving a zero or broken period.
export function makeSchedule(s: ScheduleState): string {
  const problem = scheduleProblem(s);
  if (problem) throw new Error(problem);
  if (s.frequency === "manual") return "";
  let start = s.daytime ? s.daytime : dayjs(FIXED_START);
  let period: string;
  switch (s.frequency) {
    case "monthly":
      start = start.date(s.monthday ?? 1);
      period = "P1M";
      break;
    case "weekly":
      start = start.day(s.weekday ?? 1);
      period = "P7D";
      break;
    case "daily":
      period = "PT24H";
      break;
    default:
      start = dayjs(FIXED_START);
      period = minutesPeriod(s.everyminutes!);
  }
  return "R/" + start.toISOString() + "/" + period;
}

// The daily schedule at 09:00 local time of the current day.
export function dailyAtNine(now: Dayjs = dayjs()): string {
  return makeSchedule({ frequency: "daily", daytime: now.hour(9).minute(0).second(0).millisecond(0) });
}

export function timeOfDay(d?: Dayjs): string {
  if (!d || !d.isValid()) return "0:00";
  return d.hour() + ":" + String(d.minute()).padStart(2, "0");
}

// The sentence of a state. `weekdays` are the names in the page's
// language, Sunday first.
export function readableSchedule(s: ScheduleState, long: boolean, t: (key: string) => string, weekdays: string[]): string {
  if (scheduleProblem(s)) return "Error";
  const time = timeOfDay(s.daytime);
  switch (s.frequency) {
    case "manual":
      return t("schedule.type.manual");
    case "monthly": {
      const day = String(s.monthday ?? 1);
      return long ? t("schedule.monthly").replace("%1", day).replace("%2", time) : t("schedule.monthly.short").replace("%1", day);
    }
    case "weekly": {
      const name = weekdays[s.weekday ?? 1] || "";
      return long ? t("schedule.weekly").replace("%1", name).replace("%2", time) : t("schedule.weekly.short").replace("%1", name);
    }
    case "daily":
      return (long ? t("schedule.daily") : t("schedule.daily.short")).replace("%1", time);
    case "timely": {
      const m = s.everyminutes!;
      const h = Math.floor(m / 60);
      const rest = m % 60;
      return t("schedule.timely").replace("%1", (h ? h + "H" : "") + (rest ? rest + "mn" : ""));
    }
  }
  return "Error";
}
