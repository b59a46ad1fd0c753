import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { enforceFieldLimits } from './fieldLimits'
import { keepTypingInSight } from './keyboard'
import './style.css'

enforceFieldLimits()
keepTypingInSight()
createApp(App).use(createPinia()).mount('#app')
