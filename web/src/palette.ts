export const palette = {
  tint30: "#415058",
  tint40: "#576b75",
  tint50: "#6b8394",
  tint70: "#a5b4c0",
  tint90: "#E1E6EA",
  tulvoOrange: "#ee796e",
  active: "rgb(0, 120, 212)",
  white: "#ffffff",
  error: "#d32f2f",
  success: "#4CAF50",
};
