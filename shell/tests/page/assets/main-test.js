// A module script: proves the scheme serves modules that the page may import.
window.__testModuleLoaded = true
document.getElementById('app').textContent = '测试页面'
