// The save step every editing dialog shares: one save at a time, the failure kept as the
// dialog's message, and the dialog closed only when the save went through.

import { errorText } from '../../lib/subscriptions/errors';

export class Saving {
  saving = $state(false);
  error = $state('');

  async run(save: () => Promise<void>, done: () => void): Promise<void> {
    this.saving = true;
    this.error = '';
    try {
      await save();
      done();
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.saving = false;
    }
  }
}
