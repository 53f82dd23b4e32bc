// Credentials never leave the log view in the clear: every line that is shown, copied, exported
// or written to the platform log passes through maskSensitive first. The rules run in a fixed
// order because later ones must not see what earlier ones already replaced.

const R = '[REDACTED]';

// Colour and cursor sequences of terminals (ESC [ parameters intermediates final).
const CONTROL = /\u001b\[[0-?]*[ -/]*[@-~]/g;
const SHARE_LINK = /\b(?:ss|ssr|vmess|vless|trojan|hy2|hysteria2):\/\/[^\s<>"']*/gi;
const URL_USERINFO = /(https?:\/\/)[^\s/@:]+:[^\s/@]+@/gi;
const PATH_SECRET = /(\/(?:subscribe|subscription|sub|token)\/)[^\s/?#"']+/gi;
const QUERY_SECRET =
  /([?&](?:token|access_token|refresh_token|password|secret|key|api_key|code|uuid|auth)=)[^\s&#"']*/gi;
const AUTH_HEADER = /((?:authorization\s*[:=]\s*)?(?:bearer|basic)\s+)[^\s,"'}]+/gi;
const KEYED_VALUE =
  /((?<![?&\w])(["']?)(?:password|passwd|accessToken|refreshToken|access_token|refresh_token|token|secret|api_key|private_key|uuid)\2\s*[:=]\s*)(?:"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[^\s,}]+)/gi;

export function maskSensitive(text: string): string {
  return text
    .replace(CONTROL, '')
    .replace(SHARE_LINK, R)
    .replace(URL_USERINFO, `$1${R}@`)
    .replace(PATH_SECRET, `$1${R}`)
    .replace(QUERY_SECRET, `$1${R}`)
    .replace(AUTH_HEADER, `$1${R}`)
    .replace(KEYED_VALUE, (whole, prefix: string) => {
      const value = whole.slice(prefix.length);
      if (value.startsWith('"')) return `${prefix}"${R}"`;
      if (value.startsWith("'")) return `${prefix}'${R}'`;
      return prefix + R;
    });
}
