// Helpers put in front of every page that runs with an input driver, both the
// notes pages and the acceptance pages (after CONTROL and the run's
// constants). Preludes and page share one script body, so a page must not
// declare these names again.
const $ = (id) => document.getElementById(id);

// Real input on the app's display, through the test's input driver.
async function control(path, body) {
  const answer = await (await fetch(CONTROL + path, { method: 'POST', body: JSON.stringify(body) })).text();
  if (answer !== 'ok') throw new Error(`input driver: ${answer}`);
}

// A 2×2 picture in one colour as a PNG file, as the image picker gets it; one
// colour lets another instance check the pixels it receives.
async function pngFile(colour) {
  const canvas = document.createElement('canvas');
  canvas.width = 2;
  canvas.height = 2;
  const context = canvas.getContext('2d');
  context.fillStyle = colour;
  context.fillRect(0, 0, 2, 2);
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  return new File([blob], 'dot.png', { type: 'image/png' });
}
