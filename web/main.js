// Entry module of the web client.
import { isDesktopShell } from './shell/native/core.js';

document.documentElement.dataset.build = isDesktopShell() ? 'desktop' : 'browser';
