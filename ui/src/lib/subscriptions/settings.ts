// Build-time settings of the subscription code, with the defaults used when a build sets none.

import { connectivityCheckUrl, ruleSetMirror } from '../platform';

/** Base URL of a mirror of the engine family's rule-set repositories. */
export const RULE_SET_MIRROR: string = ruleSetMirror || 'https://cdn.jsdelivr.net/gh/zorvantel';

/** An HTTP endpoint that answers 204, for the automatic node choice's health checks. */
export const CONNECTIVITY_URL: string = connectivityCheckUrl;
