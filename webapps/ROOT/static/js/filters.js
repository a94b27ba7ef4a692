// A filter form bound to the page's URL parameters: its fields show the
// parameters when the page opens, and a change writes them back and calls
// changed (typing waits for a pause). A field that only loses the focus
// (its change event) changes nothing, so that the click which took the focus
// away lands on the list it meant.

import { keepParams } from './ui.js';

export function bindFilters(form, params, changed) {
  // A page that shows a final state in place of its content has no form.
  if (!form) return;
  for (const field of form.elements) {
    if (!field.name) continue;
    const values = params.getAll(field.name);
    if (field.type === 'checkbox') field.checked = values.includes(field.value);
    else if (values.length > 0) field.value = values[0];
  }
  let timer = null;
  const state = () => JSON.stringify([...form.elements].map((field) => (field.type === 'checkbox' ? field.checked : field.value)));
  let applied = state();
  const apply = () => {
    if (state() === applied) return;
    applied = state();
    const names = new Set([...form.elements].map((field) => field.name).filter(Boolean));
    for (const name of names) params.delete(name);
    for (const field of form.elements) {
      if (!field.name) continue;
      if (field.type === 'checkbox') {
        if (field.checked) params.append(field.name, field.value);
      } else if (field.value !== '') {
        params.set(field.name, field.value);
      }
    }
    keepParams(params);
    changed();
  };
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    clearTimeout(timer);
    apply();
  });
  form.addEventListener('change', () => {
    clearTimeout(timer);
    apply();
  });
  form.addEventListener('input', (event) => {
    if (event.target.type !== 'search' && event.target.type !== 'text') return;
    clearTimeout(timer);
    timer = setTimeout(apply, 350);
  });
}
