// The JSON API as the pages use it: reads with GET, changes with POST and
// the session's CSRF token, and the server's refusals as ApiError.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }

  // Asked again, the server answers the same: the address holds a value it
  // does not take (400), the user may not see it (403), or it does not
  // exist (404). Only no answer, a time-out or a failure of the server may
  // pass.
  get final() {
    return this.status === 400 || this.status === 403 || this.status === 404;
  }
}

// A URL of path with the parameters; a value that is an array repeats its
// parameter, and an empty or absent value is left out.
export function urlOf(path, params = {}) {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    for (const one of Array.isArray(value) ? value : [value]) {
      if (one !== undefined && one !== null && one !== '') query.append(name, String(one));
    }
  }
  const text = query.toString();
  return text ? `${path}?${text}` : path;
}

// The message of a refused answer as people read it: the "error" member of
// a JSON answer without the name of the server's exception before it, or
// the message line of the HTML error page.
async function refusal(response) {
  const text = await response.text();
  try {
    const body = JSON.parse(text);
    // The server entity-encodes the message; it is read back as text.
    if (body && typeof body.error === 'string') {
      const message = new DOMParser().parseFromString(body.error, 'text/html').documentElement.textContent;
      return message.replace(/^\w+Exception: /, '');
    }
  } catch (e) {
    // Not JSON: an error page or the login form.
  }
  const page = new DOMParser().parseFromString(text, 'text/html');
  const line = page.querySelector('.error-message') || page.querySelector('h2') || page.querySelector('h1');
  return (line && line.textContent.trim()) || `${response.status} ${response.statusText}`;
}

// A form login that has expired answers a request with the login form in
// place of the JSON: the page is opened again so that the user signs in.
async function answer(response) {
  if (!response.ok) throw new ApiError(response.status, await refusal(response));
  const text = await response.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch (e) {
    if (text.includes('y_username')) {
      location.reload();
      throw new ApiError(401, 'Signed out');
    }
    throw new ApiError(response.status, 'The server sent an answer that is not JSON');
  }
}

// signal, when given, aborts the request.
export async function getJSON(path, params, signal) {
  const response = await fetch(urlOf(path, params), {
    credentials: 'same-origin',
    headers: { Accept: 'application/json' },
    cache: 'no-store',
    signal,
  });
  return answer(response);
}

let token = null;

// The CSRF token of this session, as the session servlet hands it out.
export async function csrfToken() {
  if (token === null) {
    token = getJSON('/session/get', { key: 'CSRFToken' }).then((store) => (store && store.CSRFToken) || '');
    // A failed ask is asked again at the next POST.
    token.catch(() => {
      token = null;
    });
  }
  return token;
}

function formBody(params) {
  const body = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    for (const one of Array.isArray(value) ? value : [value]) {
      if (one !== undefined && one !== null) body.append(name, String(one));
    }
  }
  return body;
}

async function send(path, params) {
  return fetch(path, {
    method: 'POST',
    credentials: 'same-origin',
    headers: {
      'Content-Type': 'application/x-www-form-urlencoded',
      Accept: 'application/json',
      CSRFToken: await csrfToken(),
    },
    body: formBody(params),
  });
}

// POSTs the parameters as a form with the CSRF token in the header that the
// server checks; the answer's JSON, or null for an empty body.
export async function post(path, params = {}) {
  return answer(await send(path, params));
}

// The same for a form whose answer is a page: its text.
export async function postForm(path, params = {}) {
  const response = await send(path, params);
  if (!response.ok) throw new ApiError(response.status, await refusal(response));
  return response.text();
}
