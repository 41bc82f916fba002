// Light and dark themes. Without a choice the page follows the system setting
// (prefers-color-scheme); the switch cycles auto → light → dark and the choice is kept in
// this browser's localStorage. Nothing else is stored there.

import {byId} from './dom.js';

const KEY = 'quillmere-theme';
const CHOICES = ['auto', 'light', 'dark'];

function stored() {
  try {
    const value = window.localStorage.getItem(KEY);
    return CHOICES.includes(value) ? value : 'auto';
  } catch {
    return 'auto';
  }
}

function store(choice) {
  try {
    if (choice === 'auto') window.localStorage.removeItem(KEY);
    else window.localStorage.setItem(KEY, choice);
  } catch {
    // Storage may be turned off; the choice then lasts as long as the page.
  }
}

function apply(choice) {
  if (choice === 'auto') delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = choice;
}

// Applies the stored choice at once (called before the panels start).
export function applyStoredTheme() {
  apply(stored());
}

export function startThemeSwitch() {
  const button = byId('theme-toggle');
  let choice = stored();
  const show = () => {
    button.textContent = `Theme: ${choice}`;
  };
  apply(choice);
  show();
  button.addEventListener('click', () => {
    choice = CHOICES[(CHOICES.indexOf(choice) + 1) % CHOICES.length];
    store(choice);
    apply(choice);
    show();
    window.dispatchEvent(new Event('quillmere-theme'));
  });
}
