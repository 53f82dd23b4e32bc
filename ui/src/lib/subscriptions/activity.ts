// The activity log entries written by the subscription code. The logs page shows this list.

import { writable } from 'svelte/store';
import type { Message } from '../i18n/message';

export interface Activity {
  at: number;
  message: Message;
}

export const activity = writable<Activity[]>([]);
const LIMIT = 500;

export function addActivity(message: Message): void {
  activity.update((list) => [...list.slice(-(LIMIT - 1)), { at: Date.now(), message }]);
}
