// A module script: proves the scheme serves modules that the page may import.
window.__testModuleLoaded = true
document.getElementById('app').textContent = '测试页面'

// Tasks kept in IndexedDB and listed at start, as the real page does: a reload must show them.
// Each listed task is a green bar at a fixed place, so a screenshot shows whether it is listed.
const list = document.createElement('ul')
list.id = 'tasks'
list.style.cssText = 'position:fixed;left:0;top:100px;width:300px;margin:0;padding:0'
document.body.appendChild(list)
const open = indexedDB.open('tasks', 1)
open.onupgradeneeded = () => open.result.createObjectStore('tasks', { keyPath: 'id' })
open.onsuccess = () => {
  const all = open.result.transaction('tasks').objectStore('tasks').getAll()
  all.onsuccess = () => {
    for (const task of all.result) {
      const item = document.createElement('li')
      item.textContent = task.title
      item.style.cssText = 'list-style:none;height:40px;background:#00A000;color:#FFFFFF'
      list.appendChild(item)
    }
    window.__tasksListed = true
    open.result.close()
  }
}
