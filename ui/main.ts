import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { useNoticeStore } from '../core/notices'
import { enforceFieldLimits } from './fieldLimits'
import { startServiceWorker } from './updates'
import './style.css'

enforceFieldLimits()
const pinia = createPinia()
createApp(App).use(pinia).mount('#app')
startServiceWorker(useNoticeStore(pinia))
