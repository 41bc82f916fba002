// The FT8 band and mode tables the radio endpoints accept, in the service's order.

export const FT8_BANDS = [
  ['160m', 1840000], ['80m', 3573000], ['60m', 5357000], ['40m', 7074000],
  ['30m', 10136000], ['20m', 14074000], ['17m', 18100000], ['15m', 21074000],
  ['12m', 24915000], ['10m', 28074000], ['6m', 50313000], ['2m', 144174000],
  ['70cm', 432174000],
];

export const MODE_LABELS = ['USB-D', 'LSB-D', 'USB', 'LSB', 'AM', 'FM', 'CW', 'CW-R', 'RTTY', 'RTTY-R', 'DV'];

// The band whose FT8 dial frequency is `hz`, or null.
export function bandOf(hz) {
  const found = FT8_BANDS.find(([, frequency]) => frequency === Number(hz));
  return found ? found[0] : null;
}

// The amateur band plan's edges in hertz (both included), as the service judges a dial.
const BAND_EDGES = [
  ['160m', 1800000, 2000000], ['80m', 3500000, 4000000], ['60m', 5060000, 5450000],
  ['40m', 7000000, 7300000], ['30m', 10100000, 10150000], ['20m', 14000000, 14350000],
  ['17m', 18068000, 18168000], ['15m', 21000000, 21450000], ['12m', 24890000, 24990000],
  ['10m', 28000000, 29700000], ['6m', 50000000, 54000000], ['2m', 144000000, 148000000],
  ['70cm', 420000000, 450000000],
];

// The band whose edges hold the dial frequency `hz`, or null.
export function bandOfDial(hz) {
  const found = BAND_EDGES.find(([, low, high]) => Number(hz) >= low && Number(hz) <= high);
  return found ? found[0] : null;
}
