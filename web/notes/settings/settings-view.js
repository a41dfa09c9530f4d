// The settings overlay's form as the settings logic sees it: the three
// fields, the error line and the save button, found by id. Values are read
// and written as field values and text, never as markup.

export const SETTINGS_FIELD_IDS = Object.freeze({
  serverUrl: 'server-url',
  serverToken: 'server-token',
  vaultKey: 'vault-key',
});

const ERROR_ID = 'settings-error';
const SAVE_ID = 'save-settings';

export function createSettingsForm({ document = globalThis.document } = {}) {
  const element = (id) => document.getElementById(id);

  function read() {
    const values = {};
    for (const [name, id] of Object.entries(SETTINGS_FIELD_IDS)) values[name] = element(id)?.value ?? '';
    return values;
  }

  // Fills the fields that a value is given for (opening, a paired device).
  function fill(values) {
    for (const [name, id] of Object.entries(SETTINGS_FIELD_IDS)) {
      const field = element(id);
      if (field && typeof values?.[name] === 'string') field.value = values[name];
    }
  }

  function showError(text) {
    const line = element(ERROR_ID);
    if (line) line.textContent = text ?? '';
  }

  function setSaving(saving) {
    const button = element(SAVE_ID);
    if (button) button.disabled = Boolean(saving);
  }

  return { read, fill, showError, setSaving };
}
