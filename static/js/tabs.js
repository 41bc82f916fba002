// Tab strips: the tool tabs of the side panel (Setup, Logbook, Watch list, TX safety) and,
// on a phone, the tabs that show one of the live panels (waterfall, decodes, roster, map).

import {byId} from './dom.js';

const hideUnselected = (pane, on) => {
  pane.hidden = !on;
};

// The live panels stay in the layout on a wide screen; the style sheet hides the unselected
// ones only below the phone breakpoint.
const markShown = (pane, on) => {
  pane.dataset.shown = on ? 'yes' : 'no';
};

// Makes the role="tab" buttons inside `strip` select their aria-controls pane; arrow keys
// move between tabs. `show(pane, selected)` shows or hides a pane.
export function startTabStrip(strip, show = hideUnselected) {
  const tabs = [...strip.querySelectorAll('[role="tab"]')];
  const select = (chosen) => {
    for (const tab of tabs) {
      const on = tab === chosen;
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.tabIndex = on ? 0 : -1;
      show(document.getElementById(tab.getAttribute('aria-controls')), on);
    }
  };
  tabs.forEach((tab, i) => {
    tab.addEventListener('click', () => select(tab));
    tab.addEventListener('keydown', (event) => {
      if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
      const next = tabs[(i + (event.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
      select(next);
      next.focus();
    });
  });
  select(tabs.find((tab) => tab.getAttribute('aria-selected') === 'true') || tabs[0]);
}

export function startTabs() {
  startTabStrip(byId('tool-tabs'));
  startTabStrip(byId('view-tabs'), markShown);
}
