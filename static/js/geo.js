// Maidenhead locators, great-circle distance and bearing, and the azimuthal equidistant
// projection (straight lines from the centre are great circles; the distance from the
// centre is true). Pure functions, no DOM.

const RAD = Math.PI / 180;
export const EARTH_RADIUS_KM = 6371.0088;
export const KM_PER_MILE = 1.609344;

// The centre of a 2-, 4-, 6- or 8-character locator as {lat, lon} in degrees, or null.
export function locatorCentre(locator) {
  const text = String(locator ?? '').trim().toUpperCase();
  if (!/^[A-R]{2}(\d\d([A-X]{2}(\d\d)?)?)?$/.test(text)) return null;
  let lon = -180 + (text.charCodeAt(0) - 65) * 20;
  let lat = -90 + (text.charCodeAt(1) - 65) * 10;
  let width = 20;
  let height = 10;
  if (text.length >= 4) {
    lon += Number(text[2]) * 2;
    lat += Number(text[3]);
    width = 2;
    height = 1;
  }
  if (text.length >= 6) {
    lon += (text.charCodeAt(4) - 65) * (2 / 24);
    lat += (text.charCodeAt(5) - 65) * (1 / 24);
    width = 2 / 24;
    height = 1 / 24;
  }
  if (text.length === 8) {
    lon += Number(text[6]) * (2 / 240);
    lat += Number(text[7]) * (1 / 240);
    width = 2 / 240;
    height = 1 / 240;
  }
  return {lat: lat + height / 2, lon: lon + width / 2};
}

// Great-circle distance (km) and initial bearing (degrees clockwise from true north, 0 … 360)
// from `a` to `b` ({lat, lon} in degrees).
export function distanceBearing(a, b) {
  const f1 = a.lat * RAD;
  const f2 = b.lat * RAD;
  const dl = (b.lon - a.lon) * RAD;
  const cosC = Math.sin(f1) * Math.sin(f2) + Math.cos(f1) * Math.cos(f2) * Math.cos(dl);
  const c = Math.acos(Math.max(-1, Math.min(1, cosC)));
  const y = Math.sin(dl) * Math.cos(f2);
  const x = Math.cos(f1) * Math.sin(f2) - Math.sin(f1) * Math.cos(f2) * Math.cos(dl);
  const bearing = c === 0 ? 0 : (Math.atan2(y, x) / RAD + 360) % 360;
  return {km: c * EARTH_RADIUS_KM, bearing};
}

// A projection centred on `centre`: project({lat, lon}) gives {x, y} in units of the
// angular distance (radians; the antipode lies at π), x to the east and y to the north of
// the centre.
export function azimuthalEquidistant(centre) {
  const f0 = centre.lat * RAD;
  const sin0 = Math.sin(f0);
  const cos0 = Math.cos(f0);
  return (point) => {
    const f = point.lat * RAD;
    const dl = (point.lon - centre.lon) * RAD;
    const cosC = Math.max(-1, Math.min(1, sin0 * Math.sin(f) + cos0 * Math.cos(f) * Math.cos(dl)));
    const c = Math.acos(cosC);
    if (c < 1e-12) return {x: 0, y: 0};
    const k = c / Math.sin(c || 1e-12);
    if (!Number.isFinite(k) || Math.sin(c) < 1e-9) return {x: 0, y: -Math.PI}; // the antipode
    return {
      x: k * Math.cos(f) * Math.sin(dl),
      y: k * (cos0 * Math.sin(f) - sin0 * Math.cos(f) * Math.cos(dl)),
    };
  };
}

// Rings of [lon, lat] points from a TopoJSON topology's object (Polygon or MultiPolygon
// geometries, quantized and delta-encoded arcs).
export function topologyRings(topology, objectName) {
  const [sx, sy] = topology.transform?.scale ?? [1, 1];
  const [tx, ty] = topology.transform?.translate ?? [0, 0];
  const arcs = topology.arcs.map((arc) => {
    let x = 0;
    let y = 0;
    return arc.map(([dx, dy]) => {
      if (topology.transform) {
        x += dx;
        y += dy;
        return [x * sx + tx, y * sy + ty];
      }
      return [dx, dy];
    });
  });
  const ring = (indices) => {
    const points = [];
    for (const index of indices) {
      const arc = index < 0 ? [...arcs[~index]].reverse() : arcs[index];
      // Consecutive arcs share their joining point.
      arc.forEach((point, i) => {
        if (i > 0 || points.length === 0) points.push(point);
      });
    }
    return points;
  };
  const rings = [];
  const object = topology.objects[objectName];
  const geometries = object.type === 'GeometryCollection' ? object.geometries : [object];
  for (const geometry of geometries) {
    const polygons = geometry.type === 'Polygon' ? [geometry.arcs]
      : geometry.type === 'MultiPolygon' ? geometry.arcs : [];
    for (const polygon of polygons) for (const r of polygon) rings.push(ring(r));
  }
  return rings;
}
