// The first-run steps: new passwords for the built-in accounts (step 2)
// and the release checks (step 3).

import { csrfToken, post, postForm } from './api.js';
import { $, fill, showMessage } from './ui.js';

const MIN_PASSWORD = 8;

function passwordProblem(password, again) {
  if (!password) return 'Choose a password.';
  if (password.length < MIN_PASSWORD) return `Use at least ${MIN_PASSWORD} characters.`;
  if (password !== again) return 'The two passwords differ.';
  return '';
}

function passwords() {
  for (const form of document.querySelectorAll('.password-form')) {
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const password = form.elements.password.value;
      const problem = passwordProblem(password, form.elements.again.value);
      const error = form.querySelector('.field-error');
      fill(error, problem);
      form.elements.password.setAttribute('aria-invalid', String(!!problem));
      if (problem) return;
      const button = form.querySelector('button');
      button.disabled = true;
      try {
        await postForm('/welcome/2.html', { uname: form.elements.uname.value, password, csrf: await csrfToken() });
        // The page shows the progress that the session now holds.
        location.replace('/welcome/2.html');
      } catch (refused) {
        fill(error, refused.message);
        button.disabled = false;
      }
    });
  }
}

function releases() {
  const form = $('#releases');
  if (!form) return;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const button = $('#finish');
    button.disabled = true;
    try {
      await post('/welcome/setostrane', { newostranenotification: form.elements.newostranenotification.checked });
      await post('/welcome/settavro', { newtavronotification: form.elements.newtavronotification.checked });
      location.assign('/index.csp');
    } catch (refused) {
      showMessage($('#message'), `Could not save the release checks: ${refused.message}`);
      button.disabled = false;
    }
  });
}

if (document.body.dataset.step === '2') passwords();
else releases();
