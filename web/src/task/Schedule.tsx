import * as React from "react";
import { DefaultButton, Dialog, DialogFooter, Dropdown, FontIcon, Label, PrimaryButton, TextField } from "@fluentui/react";
import { useTranslation } from "react-i18next";
import dayjs from "dayjs";
import { Frequency, makeSchedule, parseSchedule, readableSchedule, ScheduleState, scheduleProblem } from "./schedule";
import { wholeNumber } from "../settings/record";

export function weekdayNames(): string[] {
  // Sunday first, in the page's language.
  return Array.from({ length: 7 }, (_, i) => dayjs().day(i).format("dddd"));
}

export function useReadable() {
  const { t } = useTranslation();
  return (text: string, long = true) => readableSchedule(parseSchedule(text), long, t, weekdayNames());
}

const FREQUENCIES: Frequency[] = ["manual", "monthly", "weekly", "daily", "timely"];

type FieldErrors = Partial<Record<"hour" | "minute" | "minutes", string>>;

function ScheduleDialog(props: { label: string; value: string; hideManual?: boolean; onSelect: (v: string) => void; onDismiss: () => void }) {
  const { t } = useTranslation();
  const [state, setState] = React.useState<ScheduleState>(() => {
    const s = parseSchedule(props.value);
    return s.error ? {} : s;
  });
  // The texts as typed, so that a refused value stays visible with its message.
  const [texts, setTexts] = React.useState<Record<string, string>>({});
  const [errors, setErrors] = React.useState<FieldErrors>({});
  const weekdays = weekdayNames();

  const changeFrequency = (f: Frequency) => {
    setState((s) => ({
      ...s,
      frequency: f,
      monthday: s.monthday ?? 1,
      weekday: s.weekday ?? 1,
      daytime: s.daytime ?? dayjs().year(2012).hour(9).minute(0),
      everyminutes: s.everyminutes ?? 15,
    }));
    setTexts({});
    setErrors({});
  };

  // A number field writes only a whole number in its range; anything else
  // is refused with a message and keeps Select disabled.
  const numberField = (key: "hour" | "minute" | "minutes", value: number, min: number, max: number, apply: (n: number) => void, message: string) => ({
    value: texts[key] ?? (key === "minutes" ? String(value) : String(value).padStart(2, "0")),
    errorMessage: errors[key],
    onChange: (_: unknown, v?: string) => {
      const text = v ?? "";
      setTexts((x) => ({ ...x, [key]: text }));
      const n = wholeNumber(text);
      if (n === undefined || n < min || n > max || String(n) !== text.trim().replace(/^0+(?=\d)/, "")) {
        setErrors((e) => ({ ...e, [key]: message }));
        return;
      }
      setErrors((e) => ({ ...e, [key]: undefined }));
      apply(n);
    },
  });

  const problem = Object.values(errors).find((e) => e) || scheduleProblem(state);
  let iso = "";
  if (!problem) iso = makeSchedule(state);
  const options = FREQUENCIES.filter((f) => !(props.hideManual && f === "manual")).map((f) => ({ key: f, text: t("schedule.type." + f) }));
  const daytime = state.daytime || dayjs().year(2012).hour(9).minute(0);
  const f = state.frequency;
  return (
    <Dialog hidden={false} onDismiss={props.onDismiss} modalProps={{ isBlocking: true, className: "schedule-dialog" }} dialogContentProps={{ title: props.label }} minWidth={400}>
      <Dropdown className="schedule-type" label={t("schedule.type")} options={options} selectedKey={f ?? null} onChange={(_, o) => o && changeFrequency(o.key as Frequency)} />
      {f === "monthly" && (
        <Dropdown
          className="schedule-monthday"
          label={t("schedule.detail.monthday")}
          options={Array.from({ length: 31 }, (_, i) => ({ key: i + 1, text: String(i + 1) }))}
          selectedKey={state.monthday ?? 1}
          onChange={(_, o) => o && setState((s) => ({ ...s, monthday: o.key as number }))}
        />
      )}
      {f === "weekly" && (
        <Dropdown
          className="schedule-weekday"
          label={t("schedule.detail.weekday")}
          options={weekdays.map((w, i) => ({ key: i, text: w }))}
          selectedKey={state.weekday ?? 1}
          onChange={(_, o) => o && setState((s) => ({ ...s, weekday: o.key as number }))}
        />
      )}
      {(f === "daily" || f === "monthly" || f === "weekly") && (
        <>
          <Label>{t("schedule.detail.daytime")}</Label>
          <div style={{ display: "flex", alignItems: "flex-start", gap: 8 }}>
            <TextField className="schedule-hour" type="number" styles={{ root: { width: 150 } }} {...numberField("hour", daytime.hour(), 0, 23, (n) => setState((s) => ({ ...s, daytime: daytime.hour(n) })), "0 to 23")} />
            <span style={{ lineHeight: "32px" }}>:</span>
            <TextField className="schedule-minute" type="number" styles={{ root: { width: 150 } }} {...numberField("minute", daytime.minute(), 0, 59, (n) => setState((s) => ({ ...s, daytime: daytime.minute(n) })), "0 to 59")} />
          </div>
        </>
      )}
      {f === "timely" && (
        <TextField
          className="schedule-minutes"
          type="number"
          label={t("schedule.detail.minutes")}
          {...numberField("minutes", state.everyminutes ?? 15, 1, 1000000, (n) => setState((s) => ({ ...s, everyminutes: n })), "The period must be a whole number of minutes, at least 1")}
        />
      )}
      <div className="schedule-summary" style={{ background: "#ECEFF1", padding: 10, marginTop: 16, borderRadius: 3 }}>
        {problem && f ? <span className="schedule-problem" style={{ color: "#d32f2f" }}>{problem}</span> : readableSchedule(state, true, t, weekdays)}
      </div>
      {f && f !== "manual" && !problem && (
        <div className="schedule-iso" style={{ fontSize: 11, marginTop: 4 }}>
          {"ISO8601: " + iso}
        </div>
      )}
      <DialogFooter>
        <DefaultButton className="schedule-cancel" text={t("button.cancel")} onClick={props.onDismiss} />
        <PrimaryButton
          className="schedule-select"
          text={t("button.select")}
          disabled={!!problem}
          onClick={() => {
            props.onSelect(iso);
            props.onDismiss();
          }}
        />
      </DialogFooter>
    </Dialog>
  );
}

// A schedule as a read-only field with its sentence, or as a pencil icon;
// both open the dialog.
export function ScheduleField(props: { label: string; value: string; onChange: (v: string) => void; form: "field" | "icon"; hideManual?: boolean; className?: string }) {
  const readable = useReadable();
  const [open, setOpen] = React.useState(false);
  const dialog = open && <ScheduleDialog label={props.label} value={props.value} hideManual={props.hideManual} onSelect={props.onChange} onDismiss={() => setOpen(false)} />;
  if (props.form === "icon") {
    return (
      <>
        <FontIcon className={props.className} iconName="Edit" style={{ cursor: "pointer", marginLeft: 8 }} onClick={() => setOpen(true)} />
        {dialog}
      </>
    );
  }
  return (
    <>
      <TextField
        className={props.className}
        label={props.label}
        readOnly
        value={readable(props.value)}
        onClick={() => setOpen(true)}
        onFocus={(e) => {
          (e.target as HTMLElement).blur();
          setOpen(true);
        }}
      />
      {dialog}
    </>
  );
}
