// Reads a picture of a drop-down as the engine drew it and tells whether it is drawn in the page's
// style (the field border cream-300, a white field, the chevron in ink-soft) rather than as a
// toolkit button. Shared by the browser tests and the desktop tier: both run it inside the page,
// which decodes the PNG. `rect` is the select's box in the picture's pixels.
/* global Image */
// eslint-disable-next-line @typescript-eslint/no-unused-vars -- read as text and run in the page
async function selectLook(dataUrl, rect) {
  const image = new Image()
  image.src = dataUrl
  await image.decode()
  const canvas = document.createElement('canvas')
  canvas.width = image.width
  canvas.height = image.height
  const context = canvas.getContext('2d')
  context.drawImage(image, 0, 0)
  const x0 = Math.round(rect.x)
  const y0 = Math.round(rect.y)
  const w = Math.round(rect.width)
  const h = Math.round(rect.height)
  const pixel = (x, y) => Array.from(context.getImageData(x0 + x, y0 + y, 1, 1).data.slice(0, 3))
  const distance = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2])
  const hex = (c) => [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16))
  const mid = Math.floor(h / 2)
  // The border's colour where it is straight (the left edge, half way down), inside the ring.
  const border = pixel(0, mid)
  // The field itself, inside the left padding.
  const background = pixel(6, mid)
  // The chevron: the darkest pixel of the chevron's corner, near ink-soft.
  let chevron = [255, 255, 255]
  for (let x = w - 30; x < w - 6; x++) {
    for (let y = Math.max(0, mid - 8); y < Math.min(h, mid + 8); y++) {
      const p = pixel(x, y)
      if (p[0] + p[1] + p[2] < chevron[0] + chevron[1] + chevron[2]) chevron = p
    }
  }
  return {
    border,
    background,
    chevron,
    pageStyle:
      distance(border, hex('#EFE0CE')) < 28 &&
      background.every((v) => v >= 245) &&
      distance(chevron, hex('#7A736C')) < 45,
  }
}
