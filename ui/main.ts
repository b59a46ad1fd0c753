import { createApp, h } from 'vue'
import { createPinia } from 'pinia'
import './style.css'

// Placeholder mount until the screens land.
createApp({ render: () => h('main', 'Tavo') })
  .use(createPinia())
  .mount('#app')
