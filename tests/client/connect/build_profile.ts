// Prints the engine configurations the interface's profile builder makes from a subscription's stored
// configuration, one per routing mode, for the connect tests that run them with the real core.
// Usage: vite-node --root ui build_profile.ts -- <stored configuration file> <proxy port>
// The built-in rule sets come from VITE_RULE_SET_MIRROR, as in a build of the interface.
import { readFileSync } from 'node:fs';
import { buildProfileConfig, type RouteMode } from '../../../ui/src/lib/subscriptions/builder';

const [file, port] = process.argv.slice(-2);
const modes: RouteMode[] = ['rule', 'global', 'direct'];
const built = Object.fromEntries(
  modes.map((routeMode) => [
    routeMode,
    buildProfileConfig({
      rawProfile: readFileSync(file, 'utf8'),
      routeMode,
      chinaGeosite: true,
      adBlock: false,
      selectedNode: '',
      nodes: [],
      chain: [],
      appPolicies: {},
      proxyPort: Number(port),
      allowLan: false,
      customEntries: [],
      desktop: false,
      customReady: true,
    }).text,
  ]),
);
process.stdout.write(JSON.stringify(built));
