// Build-time settings of the subscription code. Both can be replaced when building
// (VITE_RULE_SET_MIRROR, VITE_CONNECTIVITY_URL); the defaults are public services.

const env = ((import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {});

/** Base URL of a mirror of the engine family's rule-set repositories. */
export const RULE_SET_MIRROR: string = env.VITE_RULE_SET_MIRROR || 'https://cdn.jsdelivr.net/gh/zorvantel';

/** An HTTP endpoint that answers 204, for the automatic node choice's health checks. */
export const CONNECTIVITY_URL: string = env.VITE_CONNECTIVITY_URL || 'https://www.gstatic.com/generate_204';
