// Log lines in the agent's console form, split into coloured pieces of
// plain text: the page draws them as text nodes, so a line can never bring
// markup into the page.
export interface AnsiPiece {
  text: string;
  color?: string;
  background?: string;
  bold?: boolean;
}

const BASE = ["#000", "#A00", "#0A0", "#A50", "#00A", "#A0A", "#0AA", "#AAA"];
const BRIGHT = ["#555", "#F55", "#5F5", "#FF5", "#55F", "#F5F", "#5FF", "#FFF"];

function color256(n: number): string | undefined {
  if (n < 0 || n > 255) return undefined;
  if (n < 8) return BASE[n];
  if (n < 16) return BRIGHT[n - 8];
  if (n >= 232) {
    const v = 8 + (n - 232) * 10;
    return `rgb(${v},${v},${v})`;
  }
  const c = n - 16;
  const level = (x: number) => (x ? 55 + x * 40 : 0);
  return `rgb(${level(Math.floor(c / 36))},${level(Math.floor(c / 6) % 6)},${level(c % 6)})`;
}

export function ansiPieces(line: string): AnsiPiece[] {
  const out: AnsiPiece[] = [];
  let cur: Omit<AnsiPiece, "text"> = {};
  // SGR sequences set the style; any other escape sequence is dropped.
  const re = /\x1b\[([0-9;]*)([A-Za-z])|\x1b[^[]?/g;
  let last = 0;
  const push = (text: string) => {
    if (text) out.push({ text, ...cur });
  };
  for (let m = re.exec(line); m; m = re.exec(line)) {
    push(line.substring(last, m.index));
    last = m.index + m[0].length;
    if (m[2] !== "m") continue;
    const codes = (m[1] || "0").split(";").map((c) => (c === "" ? 0 : parseInt(c, 10)));
    for (let i = 0; i < codes.length; i++) {
      const c = codes[i];
      if (c === 0) cur = {};
      else if (c === 1) cur = { ...cur, bold: true };
      else if (c === 22) cur = { ...cur, bold: false };
      else if (c >= 30 && c <= 37) cur = { ...cur, color: BASE[c - 30] };
      else if (c >= 90 && c <= 97) cur = { ...cur, color: BRIGHT[c - 90] };
      else if (c === 39) cur = { ...cur, color: undefined };
      else if (c >= 40 && c <= 47) cur = { ...cur, background: BASE[c - 40] };
      else if (c >= 100 && c <= 107) cur = { ...cur, background: BRIGHT[c - 100] };
      else if (c === 49) cur = { ...cur, background: undefined };
      else if ((c === 38 || c === 48) && codes[i + 1] === 5) {
        const v = color256(codes[i + 2]);
        cur = c === 38 ? { ...cur, color: v } : { ...cur, background: v };
        i += 2;
      } else if ((c === 38 || c === 48) && codes[i + 1] === 2) {
        const v = `rgb(${codes[i + 2] || 0},${codes[i + 3] || 0},${codes[i + 4] || 0})`;
        cur = c === 38 ? { ...cur, color: v } : { ...cur, background: v };
        i += 4;
      }
    }
  }
  push(line.substring(last));
  return out;
}
