// How every test and benchmark starts Debian's chromium: headless, no sandbox (the tests run as
// root in CI), and none of the browser's own background traffic, so that only the page talks.
export const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium'

export const chromiumArgs = [
  '--headless=new',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]
