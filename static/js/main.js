// Starts every component of the station page.

import {bindTokenInput} from './auth.js';
import {byId} from './dom.js';
import {startDecodes} from './decodes.js';
import {startLogbook} from './logbook.js';
import {startRadioControl} from './radio_control.js';
import {startSetupWizard} from './setup_wizard.js';
import {startStatusBar} from './status_bar.js';
import {startTabs} from './tabs.js';
import {startTxSafety} from './tx_safety.js';
import {startWaterfall} from './waterfall.js';

bindTokenInput(byId('admin-token'));
// Enter in the token field must not submit (and reload) the page.
byId('admin-form').addEventListener('submit', (event) => event.preventDefault());
startTabs();
startStatusBar();
startRadioControl();
startWaterfall();
startDecodes();
startSetupWizard();
startLogbook();
startTxSafety();
