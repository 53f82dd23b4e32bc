// The rate text of the floating speed window: whole bytes below 1 KiB, kilobytes with one decimal
// below 10 KiB and whole above, megabytes and gigabytes with one decimal.

const KIB = 1024;

export function rateText(bytesPerSecond: number): string {
  const b = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0;
  if (b < KIB) return `${Math.round(b)} B/s`;
  if (b < KIB * KIB) return `${b < 10 * KIB ? (b / KIB).toFixed(1) : Math.round(b / KIB)} KB/s`;
  if (b < KIB * KIB * KIB) return `${(b / KIB / KIB).toFixed(1)} MB/s`;
  return `${(b / KIB / KIB / KIB).toFixed(1)} GB/s`;
}
