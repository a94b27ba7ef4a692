// The server's settings: read from the API into the form, checked, and
// posted back as a whole (a switch left off is sent as off).

import { getJSON, post } from './api.js';
import { frame } from './layout.js';
import { $, fill, refusedNumber, showMessage } from './ui.js';

frame();

const form = $('#settings');
const SWITCHES = ['auditdefaultpassword', 'auditmd5password', 'versionchecktavro', 'versioncheckostrane'];

// The server entity-encodes the check's outcome; it is shown as text.
function plain(text) {
  return new DOMParser().parseFromString(text || '', 'text/html').documentElement.textContent;
}

function showStatus(status) {
  fill($('#check-status'), plain(status) || 'none yet');
}

function show(settings) {
  form.elements.auditdefaultpassword.checked = settings.audit.defaultpassword === 1;
  form.elements.auditmd5password.checked = settings.audit.md5password === 1;
  form.elements.versionchecktavro.checked = settings.versioncheck.tavro === 1;
  form.elements.versioncheckostrane.checked = settings.versioncheck.ostrane === 1;
  form.elements.purgeevents.value = settings.dataretention.purgeevents;
  form.elements.purgeanalytics.value = settings.dataretention.purgeanalytics;
  form.elements.defaultskew.value = settings.hosts.defaultskew;
  showStatus(settings.versioncheck.status);
}

function skewProblem(value) {
  if (!/^\d+$/.test(value) || Number(value) < 1) return 'Enter a whole number of reports, 1 or more.';
  return '';
}

async function load() {
  try {
    show(await getJSON('/admin/settings/get'));
  } catch (failed) {
    showMessage($('#message'), `Could not read the settings: ${failed.message}`);
    $('#save').disabled = true;
  }
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  showMessage($('#message'), '');
  const skew = form.elements.defaultskew;
  const problem = skewProblem(skew.value.trim());
  fill($('#defaultskew-error'), problem);
  skew.setAttribute('aria-invalid', String(!!problem));
  if (problem) {
    skew.focus();
    return;
  }
  const params = {};
  for (const name of SWITCHES) params[name] = form.elements[name].checked ? 'on' : 'off';
  params.purgeevents = form.elements.purgeevents.value;
  params.purgeanalytics = form.elements.purgeanalytics.value;
  params.defaultskew = skew.value.trim();
  const button = $('#save');
  button.disabled = true;
  try {
    const answer = await post('/admin/settings/update', params);
    showStatus(answer && answer.description);
    showMessage($('#message'), 'The settings are saved.', 'ok');
  } catch (refused) {
    const [field, text] = refusedNumber(form, refused.message) || [];
    if (field) {
      fill($(`#${field.name}-error`), text);
      field.setAttribute('aria-invalid', 'true');
      field.focus();
    }
    showMessage($('#message'), `The settings were not saved: ${refused.message}`);
  } finally {
    button.disabled = false;
  }
});

load();
