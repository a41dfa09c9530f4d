// Native events for the page. The handler receives { event, payload }.
import { invoke, Channel } from './core.js';

export async function listen(event, handler) {
  const channel = new Channel((payload) => handler({ event, payload }));
  await invoke('plugin:event|listen', { event: String(event), handler: channel });
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    invoke('plugin:event|unlisten', { event: String(event), handler: channel.id }).catch(() => {});
  };
}
