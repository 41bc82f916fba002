// JSON-over-HTTP calls to the service under /api/v1, and the texts of its refusals.

import {adminHeaders} from './auth.js';

export const API = '/api/v1';

export class ApiError extends Error {
  // status 0 means the service could not be reached at all.
  constructor(status, detail, fallback) {
    super(typeof detail === 'string' ? detail : fallback);
    this.name = 'ApiError';
    this.status = status;
    this.detail = detail;
  }

  // The 422 validation entries ({loc, msg, type}), or an empty list.
  get failures() {
    return Array.isArray(this.detail) ? this.detail : [];
  }
}

function buildUrl(path, query) {
  const url = new URL(API + path, window.location.origin);
  for (const [key, value] of Object.entries(query || {})) {
    if (value === undefined || value === null) continue;
    url.searchParams.set(key, String(value));
  }
  return url.pathname + url.search;
}

// request('GET', '/status'); request('POST', '/radio/mode', {query: {mode: 'USB-D'}});
// Options: query (object), json (record body), body (raw body), admin (send the token).
export async function request(method, path, options = {}) {
  const headers = {Accept: 'application/json'};
  let body;
  if (options.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(options.json);
  } else if (options.body !== undefined) {
    headers['Content-Type'] = options.contentType || 'application/octet-stream';
    body = options.body;
  }
  if (options.admin) Object.assign(headers, adminHeaders());

  let response;
  try {
    response = await fetch(buildUrl(path, options.query), {method, headers, body, cache: 'no-store'});
  } catch (err) {
    throw new ApiError(0, null, `The station service could not be reached (${err.message})`);
  }

  const type = response.headers.get('Content-Type') || '';
  let payload = null;
  if (type.includes('application/json')) {
    try {
      payload = await response.json();
    } catch {
      payload = null;
    }
  } else {
    payload = await response.text();
  }
  if (!response.ok) {
    const detail = payload && typeof payload === 'object' ? payload.detail : null;
    throw new ApiError(response.status, detail ?? null, `Request failed with status ${response.status}`);
  }
  return payload;
}

export const get = (path, options) => request('GET', path, options);
export const post = (path, options) => request('POST', path, options);

// Where a validation entry points: the member or parameter name ('baud'), or '' for the
// request as a whole.
export function failureField(entry) {
  const loc = Array.isArray(entry?.loc) ? entry.loc : [];
  const parts = loc.filter((part) => part !== 'body' && part !== 'query' && part !== 'path');
  return parts.length ? String(parts[parts.length - 1]) : '';
}

// Lines to show the operator for any failure.
export function errorLines(err) {
  if (err instanceof ApiError) {
    if (err.failures.length) {
      return err.failures.map((entry) => {
        const field = failureField(entry);
        const text = String(entry?.msg ?? 'Invalid value');
        return field ? `${field}: ${text}` : text;
      });
    }
    return [err.message];
  }
  return [err && err.message ? err.message : String(err)];
}
