// The administrator token. It lives in this module's memory only: it is never written to
// localStorage, sessionStorage or cookies, and never logged. Reloading the page forgets it.

let token = '';
let tokenInput = null;

export function bindTokenInput(input) {
  tokenInput = input;
  token = input.value;
  input.addEventListener('input', () => {
    token = input.value;
    input.removeAttribute('data-wanted');
  });
}

// After a 401: points the operator at the token field (focused and marked) and answers the
// line to show beside the refused action.
export function askForToken() {
  if (tokenInput) {
    tokenInput.setAttribute('data-wanted', 'true');
    tokenInput.focus();
  }
  return token
    ? 'The admin token was not accepted: correct it in the Admin token field, then try again'
    : 'This needs the admin token: type it in the Admin token field, then try again';
}

export function hasToken() {
  return token.length > 0;
}

// Headers for an administrator-guarded request; none when no token was typed, so that the
// service answers with its own refusal.
export function adminHeaders() {
  return token ? {Authorization: `Bearer ${token}`} : {};
}
