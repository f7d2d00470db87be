// What the parts of the page really share. Everything else belongs to the
// one tab that uses it and stays inside that tab's module.
import { uuid } from './format.js';

export const app = {
  status: null,          // the last /api/status answer
  tab: 'dash',           // the chosen tab, shown while mode is 'tabs'
  mode: '',              // '', 'wizard' or 'tabs': what is on screen
  wizardForced: false,   // the owner asked for the wizard from the settings
  wizardStarted: false,  // the wizard has chosen its step since it was last needed
};

// The ad being made: the new-ad form and the media picker both read it.
export const draft = { mediaId: '', dest: 'messenger', wilayas: new Set(), requestKey: uuid() };

export function cur() { return (app.status && app.status.currency) || ''; }

export function inWizard() { return !app.status || !app.status.configured || app.wizardForced; }
export function tabOpen(name) { return app.mode === 'tabs' && app.tab === name; }
