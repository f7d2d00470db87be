// The whole browser suite in one process, so Chromium starts once. Each
// flow file can also be run alone: node --test wizard.e2e.mjs
import { after } from 'node:test';
import { holdBrowser } from './lib/harness.mjs';
import './wizard.e2e.mjs';
import './dashboard.e2e.mjs';
import './media.e2e.mjs';
import './newad.e2e.mjs';
import './advisor.e2e.mjs';
import './settings.e2e.mjs';
import './policy.e2e.mjs';

after(holdBrowser());
