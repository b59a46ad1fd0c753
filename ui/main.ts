import { createApp, h } from 'vue'
import { createPinia } from 'pinia'

// Placeholder mount until the screens land.
createApp({ render: () => h('main', 'Tavo') })
  .use(createPinia())
  .mount('#app')
