import { invoke } from './core.js';

export function openUrl(url) {
  return invoke('plugin:opener|open_url', { url: String(url) });
}
