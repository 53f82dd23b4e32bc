// The quality check's probing: three latency samples (and optionally download and upload) per
// node, or availability checks in groups of four, on probe sessions of at most 512 nodes. Each
// view makes its own; results live as long as it does.

import { derived, get, writable } from 'svelte/store';
import { useApp } from '../../lib/app';
import { failure } from '../../lib/settings/core';
import { normalizeEngineConfig } from '../../lib/subscriptions/normalize';
import { bridge, type Bridge } from '../../lib/ipc/bridge';
import { batches, serviceGroups, type QualityResult, type UnlockItem } from './quality';

type Kind = 'connection' | 'services';

export function runQualityCheck() {
  const app = useApp();
  const results = writable<Record<string, QualityResult>>({});
  const servicesResults = writable<Record<string, QualityResult>>({});
  const history = writable<Record<string, QualityResult[]>>({});
  const running = writable(false);
  const progress = writable(0);
  const total = writable(0);
  const error = writable('');
  const serviceError = writable('');
  const includeSpeed = writable(false);
  const kind = writable<Kind | null>(null);
  let generation = 0;
  let current: { session: string; bridge: Bridge } | null = null;

  const currentId = derived([app.selectedNode, app.automaticSelection, app.nodes], ([sel, auto, nodes]) => {
    if (sel !== app.AUTOMATIC_NODE_ID) return sel;
    const tag = auto?.tag;
    return tag && nodes.some((n) => n.id === tag) ? tag : '';
  });
  const currentResult = derived([currentId, results, servicesResults], ([id, r, s]) => {
    const conn = r[id];
    const svc = s[id];
    if (!conn && !svc) return null;
    return { ...(conn ?? svc!), services: svc ? [...svc.services] : [] };
  });
  const blocked = derived(
    [app.busy, app.testing, app.speedTesting, app.chainTesting, app.qualityTesting],
    ([b, t, s, c, q]) => b || t || s || c || q,
  );
  const checkingConnection = derived([running, kind], ([r, k]) => r && k === 'connection');
  const checkingServices = derived([running, kind], ([r, k]) => r && k === 'services');

  function cancel(): void {
    generation++;
    const c = current;
    if (c) void c.bridge.probe.end(c.session).catch(() => undefined);
  }

  async function start(k: Kind, ids: readonly string[], services: readonly string[] = [], withSpeed = false): Promise<void> {
    if (get(running) || get(blocked) || !app.isNative) return;
    const wanted = new Set(ids);
    const targets = get(app.nodes).filter((n) => n.agentOnline && wanted.has(n.id));
    const errField = k === 'services' ? serviceError : error;
    const raw = get(app.rawProfile);
    if (targets.length === 0 || raw === '') {
      errField.set('nodes.nothingToTest');
      return;
    }
    const gen = ++generation;
    const live = () => gen === generation;
    kind.set(k);
    running.set(true);
    app.qualityTesting.set(true);
    progress.set(0);
    total.set(targets.length);
    errField.set('');
    if (k === 'services') {
      const drop = new Set(services);
      servicesResults.update((m) => {
        const out = { ...m };
        for (const n of targets)
          if (out[n.id]) out[n.id] = { ...out[n.id], services: out[n.id].services.filter((s) => !drop.has(s.serviceId)) };
        return out;
      });
    } else {
      results.update((m) => {
        const out = { ...m };
        for (const n of targets) delete out[n.id];
        return out;
      });
    }
    try {
      const config = JSON.stringify(normalizeEngineConfig(raw).config);
      const b = await bridge();
      for (const batch of batches(targets)) {
        if (!live()) break;
        const session = await b.probe.begin(config, batch.map((n) => n.id));
        current = { session, bridge: b };
        try {
          let next = 0;
          const workers = Math.min(withSpeed && k === 'connection' ? 1 : 2, batch.length);
          const worker = async () => {
            while (live() && next < batch.length) {
              const node = batch[next++];
              const r: QualityResult = { nodeId: node.id, name: node.name, checkedAt: '', samples: [], services: [], download: null, upload: null };
              const publish = () => {
                if (!live()) return;
                r.checkedAt = new Date().toISOString();
                const copy = { ...r, samples: [...r.samples], services: [...r.services] };
                (k === 'services' ? servicesResults : results).update((m) => ({ ...m, [node.id]: copy }));
              };
              try {
                if (k === 'connection') {
                  for (let i = 0; i < 3; i++) {
                    try {
                      const d = await b.probe.delay(session, node.id);
                      r.samples.push(d.delay);
                    } catch (e) {
                      r.samples.push(null);
                      if (r.error === undefined) r.error = failure(e, String(e));
                    }
                    if (!live()) return;
                    publish();
                  }
                  if (withSpeed) {
                    try {
                      r.download = (await b.probe.speed(session, node.id)).mbps;
                    } catch (e) {
                      r.error = failure(e, String(e));
                    }
                    if (!live()) return;
                    publish();
                    try {
                      r.upload = (await b.probe.speedUp(session, node.id)).mbps;
                    } catch (e) {
                      r.error = failure(e, String(e));
                    }
                    if (!live()) return;
                  }
                } else {
                  r.services = [...(get(servicesResults)[node.id]?.services ?? [])];
                  for (const group of serviceGroups(services)) {
                    const report = (await b.probe.unlock(session, node.id, group)) as { cancelled?: boolean; items?: UnlockItem[] };
                    if (report.cancelled || !live()) return;
                    r.services.push(...(report.items ?? []));
                    publish();
                  }
                }
              } catch (e) {
                if (k === 'services') {
                  if (live()) serviceError.set(failure(e, String(e)));
                } else r.error = failure(e, String(e));
              }
              if (!live()) return;
              publish();
              if (k === 'connection') {
                const copy = { ...r, samples: [...r.samples], services: [...r.services] };
                history.update((h) => ({ ...h, [node.id]: [...(h[node.id] ?? []), copy].slice(-10) }));
              }
              progress.update((p) => p + 1);
            }
          };
          await Promise.all(Array.from({ length: workers }, worker));
        } finally {
          void b.probe.end(session).catch(() => undefined);
          if (current?.session === session) current = null;
        }
      }
    } catch (e) {
      if (live()) errField.set(failure(e, String(e)));
    } finally {
      running.set(false);
      app.qualityTesting.set(false);
    }
  }

  /** Forgets everything of the old profile. */
  function resetForProfile(): void {
    cancel();
    results.set({});
    history.set({});
    servicesResults.set({});
    serviceError.set('');
  }

  return {
    results,
    history,
    currentId,
    current: currentResult,
    running,
    progress,
    total,
    error,
    serviceError,
    checkingConnection,
    checkingServices,
    includeSpeed,
    blocked,
    run: (ids: readonly string[], withSpeed = false) => start('connection', ids, [], withSpeed),
    runServices: (id: string, services: readonly string[]) => start('services', [id], services),
    cancel,
    resetForProfile,
  };
}
