export const left = "out";
