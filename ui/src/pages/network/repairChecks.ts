// The repair dialog's state: a status per repair key from the network check, repairs of some
// keys with their verification, and an operation counter so stale answers are dropped.

import { derived, get, writable } from 'svelte/store';
import { failure } from '../../lib/settings/core';
import type { NetworkCheck } from './verdicts';

export const REPAIR_KEYS = ['connection', 'systemProxy', 'dns'] as const;
export type RepairKey = (typeof REPAIR_KEYS)[number];
export type RepairStatus = 'checking' | 'ok' | 'problem' | 'fixing' | 'pending' | 'unresolved' | 'fixed' | 'failed' | 'off' | 'unknown';
export type RepairAnswer = { key: string; error?: string }[] | null;

const unknownAll = (): Record<RepairKey, RepairStatus> => ({ connection: 'unknown', systemProxy: 'unknown', dns: 'unknown' });

export function useRepairChecks(
  inspect: () => Promise<NetworkCheck>,
  blocked: () => boolean,
  repair: (keys: RepairKey[], progress: (key: string) => void) => Promise<RepairAnswer>,
) {
  const statuses = writable<Record<RepairKey, RepairStatus>>(unknownAll());
  const details = writable<Partial<Record<RepairKey, string>>>({});
  const error = writable('');
  const busy = writable(false);
  const detecting = derived(statuses, (s) => Object.values(s).includes('checking'));
  let counter = 0;

  function apply(check: NetworkCheck): void {
    statuses.set({
      connection: (check.repair?.connection as RepairStatus) ?? 'unknown',
      systemProxy: (check.repair?.systemProxy as RepairStatus) ?? 'unknown',
      dns: check.dnsOk ? 'ok' : 'problem',
    });
    error.set(check.repair?.systemProxyError ?? '');
  }

  async function detect(): Promise<void> {
    if (get(busy) || get(detecting) || blocked()) return;
    const mine = ++counter;
    error.set('');
    details.set({});
    statuses.set({ connection: 'checking', systemProxy: 'checking', dns: 'checking' });
    try {
      const check = await inspect();
      if (mine === counter) apply(check);
    } catch (e) {
      if (mine === counter) {
        statuses.set(unknownAll());
        error.set(failure(e, String(e)));
      }
    }
  }

  async function run(keys: readonly string[]): Promise<void> {
    const chosen = REPAIR_KEYS.filter((k) => keys.includes(k));
    if (chosen.length === 0 || get(busy) || get(detecting) || blocked()) return;
    const mine = ++counter;
    const savedStatuses = { ...get(statuses) };
    const savedDetails = { ...get(details) };
    busy.set(true);
    error.set('');
    statuses.update((s) => {
      const out = { ...s };
      for (const k of chosen) out[k] = 'pending';
      return out;
    });
    details.update((d) => {
      const out = { ...d };
      for (const k of chosen) delete out[k];
      return out;
    });
    let answer: RepairAnswer = null;
    try {
      answer = await repair([...chosen], (key) => {
        if (mine === counter && (chosen as string[]).includes(key)) statuses.update((s) => ({ ...s, [key]: 'fixing' }));
      });
      if (mine !== counter) return;
      if (answer === null) {
        statuses.set(savedStatuses);
        details.set(savedDetails);
        return;
      }
      const check = await inspect();
      if (mine !== counter) return;
      apply(check);
      const now = get(statuses);
      const next = { ...now };
      const nextDetails = { ...get(details) };
      for (const k of chosen) {
        const entry = answer.find((a) => a.key === k);
        if (!entry) next[k] = 'unknown';
        else if (entry.error) {
          next[k] = 'failed';
          nextDetails[k] = entry.error;
        } else if (now[k] === 'ok') next[k] = 'fixed';
        else if (now[k] === 'problem') {
          next[k] = 'unresolved';
          nextDetails[k] = 'secnet.repairStillProblem';
        }
      }
      statuses.set(next);
      details.set(nextDetails);
    } catch (e) {
      if (mine !== counter) return;
      const next = { ...get(statuses) };
      const nextDetails = { ...get(details) };
      for (const k of chosen) {
        const entry = answer?.find((a) => a.key === k);
        if (answer && !entry?.error) next[k] = 'unknown';
        else {
          next[k] = 'failed';
          if (entry?.error) nextDetails[k] = entry.error;
        }
      }
      statuses.set(next);
      details.set(nextDetails);
      error.set(failure(e, String(e)));
    } finally {
      busy.set(false);
    }
  }

  function invalidate(): void {
    counter++;
    details.set({});
    error.set('');
    statuses.set(unknownAll());
  }

  return { statuses, details, error, busy, detecting, detect, run, invalidate };
}
