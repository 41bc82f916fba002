// The administrator token. It lives in this module's memory only: it is never written to
// localStorage, sessionStorage or cookies, and never logged. Reloading the page forgets it.

let token = '';

export function bindTokenInput(input) {
  token = input.value;
  input.addEventListener('input', () => {
    token = input.value;
  });
}

export function hasToken() {
  return token.length > 0;
}

// Headers for an administrator-guarded request; none when no token was typed, so that the
// service answers with its own refusal.
export function adminHeaders() {
  return token ? {Authorization: `Bearer ${token}`} : {};
}
