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
