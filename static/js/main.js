// Starts every component of the station page.

import {bindTokenInput} from './auth.js';
import {byId} from './dom.js';
import {startDecodes} from './decodes.js';
import {startHighlights} from './highlights.js';
import {startBandActivity} from './history.js';
import {startLogbook} from './logbook.js';
import {startMap} from './map.js';
import {startRadioControl} from './radio_control.js';
import {startRoster} from './roster.js';
import {startSetupWizard} from './setup_wizard.js';
import {startSpotReports} from './spot_reports.js';
import {startStatusBar} from './status_bar.js';
import {startTabs} from './tabs.js';
import {startThemeSwitch} from './theme.js';
import {startTxSafety} from './tx_safety.js';
import {startWatchList} from './watchlist.js';
import {startWaterfall} from './waterfall.js';

startThemeSwitch();
bindTokenInput(byId('admin-token'));
// Enter in the token field must not submit (and reload) the page.
byId('admin-form').addEventListener('submit', (event) => event.preventDefault());
startTabs();
startStatusBar();
startRadioControl();
startRoster();
startMap();
startWaterfall();
startDecodes();
startHighlights();
startSpotReports();
startSetupWizard();
startLogbook();
startWatchList();
startTxSafety();
startBandActivity();
