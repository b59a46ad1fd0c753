// Marks, from the first moment of a page, when a list row is first drawn: the first frame after a
// row entered the document, kept in window.__firstRow. It runs before the page's own scripts: as an
// init script in chromium, inlined at the top of the head in the desktop benchmark's copies.
;(() => {
  const observer = new MutationObserver(() => {
    if (!document.querySelector('[role="listitem"]')) return
    observer.disconnect()
    requestAnimationFrame(() => setTimeout(() => (window.__firstRow = performance.now()), 0))
  })
  observer.observe(document, { childList: true, subtree: true })
})()
